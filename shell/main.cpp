/*
 * Starts the program by running the application on its built-in asset table.
 */
#include "zopiru/config/assets.h"
#include "zopiru/shell/run.h"

namespace zopiru::shell {

void run() { run_application(config::embedded_assets()); }

}  // namespace zopiru::shell

int main() { zopiru::shell::run(); }
