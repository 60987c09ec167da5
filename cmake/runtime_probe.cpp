// Linked exactly as the server is, so that its link map names the runtimes
// the server will carry before the server itself is built.
int main() { return 0; }
