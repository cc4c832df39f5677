// libcrashwarden.so: the crash_report library linked whole, exporting only
// the names of crashwarden.map. Nothing of its own.
