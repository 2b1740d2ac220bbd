#pragma once
// The release string of the banner and of the armor "Version:" header: the project's
// version as the build names it.

namespace qex {

#ifndef QEX_VERSION
#error "the build defines QEX_VERSION"
#endif
inline constexpr const char* QEX_RELEASE = QEX_VERSION;

}  // namespace qex
