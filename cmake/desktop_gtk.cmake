# The Linux shell executable (GTK backend).
