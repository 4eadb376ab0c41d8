#include "app/app.h"

int main(int argc, char** argv) { return qm::app::run(argc, argv); }
