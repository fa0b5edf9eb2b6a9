# palto and its stand-ins live under the case's own platform root; the page
# case has port 80 in a network namespace of its own: the cases run side by side.
add_dependencies(${test_target} palto uiserver devices tezo webserver)
set(own_namespace TRUE)
# The 20 s of the error screen and the 30 s of the dial-tone cadence.
set(long_cases "*RefusedNumber*:*DialToneCadence*")
