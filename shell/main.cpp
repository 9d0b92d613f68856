#include "zopiru/shell/run.h"

int main() { zopiru::shell::run(); }
