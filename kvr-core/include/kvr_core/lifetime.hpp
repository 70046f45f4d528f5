// KVR_LIFETIMEBOUND marks a parameter (or, after a member function's qualifiers, the
// object) that the returned reference or view points into, so that clang warns when the
// result outlives it. Other compilers do not know the attribute: it expands to nothing.
#pragma once

#if defined(__clang__)
#define KVR_LIFETIMEBOUND [[clang::lifetimebound]]
#else
#define KVR_LIFETIMEBOUND
#endif
