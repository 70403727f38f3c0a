// Links one engine library whole against the layers below it; it never runs.
int main() { return 0; }
