#include <Qor/KMS/App/KeydeskMain.h>

int main(int argc, char** argv)
{
    return Qor::KMS::App::keydeskMain(argc, argv);
}
