/* A program with what every hardening rule looks at: a buffer the stack
 * protector guards, a call FORTIFY can check, a frame of many pages for the
 * stack clash probes. The test builds it with and without the flags. */
#include <stdio.h>
#include <string.h>

static int fill(const char *text, int count) {
    char page_spanning[65536];
    strcpy(page_spanning, text);
    return page_spanning[count];
}

int main(int argc, char **argv) {
    printf("%d\n", fill(argv[0], argc));
    return 0;
}
