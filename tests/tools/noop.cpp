// noop.exe: a GUI-subsystem program that does nothing and returns 0; the floor of what
// starting a process under Wine costs, for the benchmarks.
int wmain() { return 0; }
