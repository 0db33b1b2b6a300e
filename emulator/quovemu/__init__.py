"""Local stand-in for the Quovane cloud service: REST API and S3-compatible object storage."""
