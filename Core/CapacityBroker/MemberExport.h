// How the core library's classes with hidden members are exported.
// Elsewhere than on Windows such a class is exported whole (its vtable and
// type information with it) and a member marked QUENDIX_CORE_NO_EXPORT stays
// hidden. On Windows a class-level dllexport exports every member, marked or
// not, so there the class itself is not exported and each member that a
// host may use is, one by one; its vtable and type information stay inside
// the DLL, which is all that virtual calls through its objects need.
#ifndef QUENDIX_CORE_CAPACITYBROKER_MEMBEREXPORT_H
#define QUENDIX_CORE_CAPACITYBROKER_MEMBEREXPORT_H

#include "Core/CapacityBroker/CoreExport.h"

#if defined(_WIN32)
#define QUENDIX_CORE_CLASS_EXPORT
#define QUENDIX_CORE_MEMBER_EXPORT QUENDIX_CORE_EXPORT
#else
#define QUENDIX_CORE_CLASS_EXPORT QUENDIX_CORE_EXPORT
#define QUENDIX_CORE_MEMBER_EXPORT
#endif

#endif  // QUENDIX_CORE_CAPACITYBROKER_MEMBEREXPORT_H
