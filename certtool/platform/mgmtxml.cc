// XML output stand-in (placeholder).
