// librecordbridge.so is made of whole archives: the exports
// (logging_delegate), the load-time registrations (base_init) and the
// generated schemas. This unit only gives the target a source of its own.
