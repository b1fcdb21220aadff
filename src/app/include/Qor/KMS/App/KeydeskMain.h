#pragma once

namespace Qor::KMS::App {

// The manager's entry point: the command-line modes (options written "/name" or "/name=value").
int keydeskMain(int argc, char** argv);

} // namespace Qor::KMS::App
