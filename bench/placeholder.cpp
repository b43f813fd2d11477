// An empty program: main does nothing and exits with status zero.
int main(){}
