// What this host's support library exports: its classes and functions are
// visible from its shared library, as the broker's library, built with
// hidden symbols, must find them there.
#ifndef MINIMAL_HOST_API_H
#define MINIMAL_HOST_API_H

#define MINIMAL_HOST_API __attribute__((visibility("default")))

#endif  // MINIMAL_HOST_API_H
