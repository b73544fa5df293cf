/*
 * Decides from a failure's code, or from its API error's token flag when that code is empty,
 * whether the session is over.
 */
#include "account/errors.h"

#include <algorithm>

namespace quobex::account {

bool isSessionInvalidatingCode(std::string_view code) {
  return std::find(sessionInvalidatingCodes.begin(), sessionInvalidatingCodes.end(), code) !=
         sessionInvalidatingCodes.end();
}

bool endsSession(const AccountError& e) {
  if (isSessionInvalidatingCode(e.code)) return true;
  return e.code.empty() && e.api && e.api->InvalidToken;
}

}  // namespace quobex::account
