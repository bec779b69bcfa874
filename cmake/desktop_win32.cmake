# The Windows shell executable (Win32 backend).
