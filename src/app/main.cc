// nimbrel: the desktop application. Everything lives in the shell library; see application.h.
#include "app/application.h"

int main(int argc, char** argv) { return nimbrel::runApplication(argc, argv); }
