// The host's processing of the received images.  For now there is none: the
// received depth, amplitude and colour images are published unchanged (the
// receive buffers are the processed images, each with the size of the part
// last copied into it).  The host-side processing replaces this file.
#include "api/gige/interface_gige.h"

namespace FQAPI {

ZQ_STATE InterfaceGige::ProcessFrame() { return ZQ_SUCCESS; }

}  // namespace FQAPI
