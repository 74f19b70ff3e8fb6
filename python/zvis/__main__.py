import sys

from zvis.cli import main

sys.exit(main())
