// setuphelper: the installer's helper. One command per run; the exit code says how it went.
#include <Qor/KMS/Setup/Commands.h>
#include <Qor/KMS/Setup/FileTasks.h>
#include <Qor/Platform/Locations.h>

#include <iostream>
#include <string>
#include <vector>

namespace {

enum ExitCode {
    Done = 0,
    // The processes that hold a file could not be listed.
    HolderListingFailed = 1,
    // The command ran to its end but left files it had to give up on (reported on standard
    // error): the installation is not complete.
    FilesGivenUp = 2,
    // An error ended the command; its text is on standard output.
    Failed = 3,
};

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        Qor::KMS::Setup::FileTasks tasks;
        Qor::KMS::Setup::Commands::run(arguments, tasks);
        return tasks.givenUp() > 0 ? FilesGivenUp : Done;
    } catch (const Qor::KMS::Setup::HolderListingError& e) {
        // What a refusal names may have been read from the disk: its control bytes escaped.
        std::cerr << Qor::Platform::Locations::printable(e.what()) << std::endl;
        return HolderListingFailed;
    } catch (const std::exception& e) {
        std::cout << Qor::Platform::Locations::printable(e.what()) << "\n";
        return Failed;
    }
}
