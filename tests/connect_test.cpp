// Placeholder: this component's tests.
