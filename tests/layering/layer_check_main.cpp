// The program that each layer's library is linked into, whole, to show that it needs nothing
// from the layers above it.
int main() { return 0; }
