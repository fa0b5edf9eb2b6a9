# palto runs under a platform root of its own with its own UI server and
# peers, on no fixed port: the whole run need not run alone.
set(own_namespace TRUE)
