{
  "application_mode": "internal",
  "legacy": false
}
