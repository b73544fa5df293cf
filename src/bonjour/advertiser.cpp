/*
 * Forwards to the object's own Shutdown; the object stays its owner's to delete.
 */
#include "bonjour/advertiser.h"

namespace quobex::bonjour {

void Shutdown(Advertiser* advertiser) {
  if (advertiser != nullptr) advertiser->Shutdown();
}

}  // namespace quobex::bonjour
