#include "app/startup.hpp"

int main() { return vexo::run(); }
