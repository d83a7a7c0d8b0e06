// SHA-256 for verifying packages in the browser.
