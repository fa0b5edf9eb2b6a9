// vorda, the SIP user agent of the phone.
#include "vorda/phone/vorda_app.h"

int main(int argc, char **argv)
{
    vorda_main(argc, argv);
}
