// Initial values of vorda's wrapping and look-up settings.
#include "vorda/runtime/options.h"

int gi_fast_crypt = 0;
int gi_rc4_crypt = 0;
int gi_et263_crypt = 0;
int gi_avs_crypt = 0;
int gi_n2c_crypt = 0;

const char *gs_rc4_key = "";

int gi_et263_crypt_t = 1;
int gi_et263_crypt_l = 40;

int gi_srv = 0;

int gi_spam_filter = 0;
int gi_vos_crypt = 0;
