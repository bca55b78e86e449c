// SPDX-License-Identifier: BSD-2-Clause
// The trust store: OpenSSL's store over the standard locations, OpenSSL's
// configuration, and the trust bundle, loaded only when a verification
// needs it, so that start-up stays cheap; both are looked at (not read)
// when the store is set up.
#ifndef CERTTOOL_PLATFORM_TRUST_STORE_H
#define CERTTOOL_PLATFORM_TRUST_STORE_H

#include <ctime>
#include <string>

#include "ossl.h"
#include "platform/sigtrust.h"
#include "platform/trust/parse.h"

struct trust_store {
    ossl::StorePtr store;
    std::string bundle;       // bundle file, read on the first missing issuer
    bool bundle_read = false; // loaded, or found missing: never tried again
    bool configured = false;  // OpenSSL's configuration loaded
    bool providers_checked = false;
    time_t ahead = -1;        // seconds of the second verification; -1: none
    std::string config_file;  // for the message when it cannot be loaded
    trust::ParseCache parsed;
};

namespace trust {

// OpenSSL's configuration, loaded before the first verification as the
// openssl command loads it: a missing file is no error, one that does not
// load is VERIFY_BAD_CONFIG. Loaded once; start-up that verifies nothing
// does not pay for it.
bool configure(trust_store &ts, verify_result &why);

// False with why set (VERIFY_BAD_CONFIG) when the configuration left the
// default library context without the algorithms that verification needs.
// Checked once.
bool providers_usable(trust_store &ts, verify_result &why);

// Reads the bundle into the store, once; true when it brought anything. A
// bundle that does not exist is empty and trusts nothing, as in OpenSSL;
// one that exists but cannot be read is VERIFY_BAD_BUNDLE. A load that
// fails for the machine or the setting sets why and is not remembered as
// done.
bool read_bundle(trust_store &ts, verify_result &why);

}  // namespace trust

#endif  // CERTTOOL_PLATFORM_TRUST_STORE_H
