// Fixture images shared by the tests.
