// Rendering of a certificate as XML (placeholder).
