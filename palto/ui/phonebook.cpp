// Phonebook; until its file is kept, no name is found.
#include "palto/ui/phonebook.h"

#include "palto/runtime/interim.h"

int init_phonebook(const char *, int)
{
    INTERIM_ONCE();
    return 0;
}

const char *phoneb_get_name_by_num(int, const char *)
{
    INTERIM_ONCE();
    return nullptr;
}

int get_number_by_index(int, char *number, size_t size)
{
    INTERIM_ONCE();
    if (size > 0)
        number[0] = '\0';
    return -1;
}
