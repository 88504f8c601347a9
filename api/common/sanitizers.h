// Which sanitizer a build runs under, for the few places that must behave
// differently there.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define ZQ_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZQ_THREAD_SANITIZER 1
#endif
#endif
