"""BLE for the insole kit: virtual controllers for tests and demos
(``zvis.ble.virtual``)."""
