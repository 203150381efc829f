/*
 * Gives all callers one shared ProviderState, constructed on first use.
 */
#include "provider/provider_state.h"

namespace tarvelo {

ProviderState& Provider() {
  static ProviderState state;
  return state;
}

}  // namespace tarvelo
