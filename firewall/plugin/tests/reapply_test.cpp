// The reapply triggers.
