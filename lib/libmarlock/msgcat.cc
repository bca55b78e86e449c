// SPDX-License-Identifier: BSD-2-Clause
// Parameter-name lists of the catalogued messages.
#include <mlk/msgcat.h>

extern "C" {
const char *const mlk_params_error_message[] = {"error-message", nullptr};
const char *const mlk_params_data[] = {"data", nullptr};
const char *const mlk_params_command_error[] = {"command", "error-message", nullptr};
}
