/*
 * Hands out the build's version string from the KVA_VERSION macro.
 */
#include "service/version.h"

const char* agentVersion() {
    return KVA_VERSION;
}
