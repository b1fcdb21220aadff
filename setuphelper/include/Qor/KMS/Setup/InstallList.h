#pragma once

// The list of what `cmake --install` installed, in the installation folder: written by the
// install's last step (tools/install-step), read by "/uninstall". Comment lines begin with '#';
// every other line names an installed file relative to the prefix the list names.
namespace Qor::KMS::Setup::InstallList {

// The line that names that prefix, followed by it (in the install's one form). A list without it
// is relative to the prefix its uninstaller was built for.
inline constexpr char kPrefixLine[] = "# Prefixo: ";

} // namespace Qor::KMS::Setup::InstallList
