// An empty program: it runs nothing and exits with status zero.
int main(){}
