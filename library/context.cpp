// Placeholder: implemented by its component's work.
