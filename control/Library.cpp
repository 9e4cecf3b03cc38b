// libQuillonActiveX.so: the control with its entry points (Registration.h).
// The code lives in tamsel_control, linked in whole so that every entry
// point is exported.
