#include "support/BuildPaths.h"

namespace vantrel::testing {

const char* sourceDir() { return VANTREL_SOURCE_DIR; }
const char* shellBinary() { return VANTREL_SHELL_BINARY; }
const char* devserverBinary() { return VANTREL_DEVSERVER_BINARY; }
const char* gatedNetworkModule() { return VANTREL_GATED_NETWORK_MODULE; }
const char* declaredShapesFile() { return VANTREL_DECLARED_SHAPES; }

}  // namespace vantrel::testing
