// Replaced by the function itself.
