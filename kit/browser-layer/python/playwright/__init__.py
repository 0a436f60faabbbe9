"""Our layer of the browser automation interface (synchronous side only)."""
