# palto and its stand-ins live under the case's own platform root: the cases may
# run side by side.
add_dependencies(${test_target} devices tezo)
set(own_namespace TRUE)
# The waiting-call tone's 20 s.
set(long_cases "HookFlashBlackBox.TheWaitingCallToneRepeatsEveryTwentySeconds")
