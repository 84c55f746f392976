/* The agent core library is made of the agent areas linked in whole; this file only gives the
   library a source of its own. */
