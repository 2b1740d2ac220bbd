/* The floor of every whole-process figure: a static program that does nothing. */
int main(void) { return 0; }
