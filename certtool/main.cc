int main() { return 0; }  // placeholder until the run flow lands
