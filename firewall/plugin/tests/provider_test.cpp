// The settings provider in the test process.
