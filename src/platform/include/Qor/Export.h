#pragma once

// Marks a class or function that other objects (tokenmod, keydesk, setuphelper, weblogger,
// plugins loaded with RTLD_LOCAL) use from keyhub. keyhub is built with hidden visibility, so
// anything without this mark stays private to it. Exception classes must carry it: one
// definition of their type information, in keyhub, is what lets a module catch by base class.
#if defined(__GNUC__)
#define KEYHUB_API __attribute__((visibility("default")))
#else
#define KEYHUB_API
#endif
