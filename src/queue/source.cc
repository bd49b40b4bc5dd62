/*
 * Defines the single error object that identity checks for changed sources rely on.
 */
#include "queue/source.h"

namespace zelvo::queue {

const Err ErrSourceChanged = Err::New("queue: de bron is gewijzigd");

}  // namespace zelvo::queue
